<!-- #include file="_common.inc" -->
<%
RequireLogin
Dim path, fo, subs, files, i, item, failure, parent, prefix
path = Request.QueryString("path")
If path = "" Then path = "/"
failure = ""
On Error Resume Next
Set fo = CurrentUser.GetNSFolder(path)
If Err.Number <> 0 Then failure = Err.Description
Err.Clear
On Error GoTo 0
If failure <> "" Then
  Set fo = CurrentUser.GetNSFolder("/")
End If
path = fo.Path
prefix = path
If prefix <> "/" Then prefix = prefix & "/"
If Request.QueryString("error") <> "" Then failure = Request.QueryString("error")
PageHead "网络存储"
%>
<h2>网络存储 <small id="ns-path"><%= H(path) %></small></h2>
<% If failure <> "" Then ShowError failure %>
<p>已用空间: <%= FormatSize(CurrentUser.NetStorageUsedSpace) %></p>
<% If path <> "/" Then
     parent = Left(path, InStrRev(path, "/") - 1)
     If parent = "" Then parent = "/" %>
<p><a href="storage.asp?path=<%= U(parent) %>" id="up">上一级</a></p>
<% End If %>
<table class="list" id="ns-list">
<tr><th>名称</th><th>大小</th><th>日期</th><th></th></tr>
<% Set subs = fo.Folders
   For i = 0 To subs.Count - 1
     Set item = subs.Item(i) %>
<tr><td class="dir">[文件夹] <a href="storage.asp?path=<%= U(item.Path) %>"><%= H(item.Name) %></a></td><td></td><td><%= H(item.Date) %></td>
  <td><form method="post" action="storage_action.asp"><%= CsrfField() %>
    <input type="hidden" name="path" value="<%= H(path) %>"><input type="hidden" name="name" value="<%= H(item.Name) %>">
    <button type="submit" name="op" value="rmdir">删除</button></form></td></tr>
<% Next
   Set files = fo.Files
   For i = 0 To files.Count - 1
     Set item = files.Item(i) %>
<tr><td><a class="ns-file" href="download.asp?path=<%= U(item.Path) %>"><%= H(item.Name) %></a></td>
  <td><%= FormatSize(item.Size) %></td><td><%= H(item.Date) %></td>
  <td><form method="post" action="storage_action.asp"><%= CsrfField() %>
    <input type="hidden" name="path" value="<%= H(path) %>"><input type="hidden" name="name" value="<%= H(item.Name) %>">
    <button type="submit" name="op" value="rm">删除</button></form></td></tr>
<% Next %>
</table>
<form method="post" action="storage_action.asp" class="box">
  <%= CsrfField() %>
  <input type="hidden" name="path" value="<%= H(path) %>">
  <label>新建文件夹 <input type="text" name="name" id="new-folder"></label>
  <button type="submit" name="op" value="mkdir" id="mkdir">创建</button>
</form>
<form method="post" action="storage_upload.asp?path=<%= U(path) %>" enctype="multipart/form-data" class="box" id="upload-form">
  <%= CsrfField() %>
  <label>上传文件 <input type="file" name="file" id="ns-file"></label>
  <button type="submit" id="upload">上传</button>
</form>
<% PageFoot %>
